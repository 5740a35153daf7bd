// Development tools are not part of the built-in interface.
export function FloatingDevtools() {
  return null;
}
