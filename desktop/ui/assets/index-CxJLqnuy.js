// Progress as the page shows it; null stands for a value the program could not express.
export function formatProgress(value) {
  if (typeof value !== "number") return "";
  return `${Math.round(value * 100)}%`;
}
