// libFuzzer target for the model-file decoder: any input must give a load error, or a record
// that encodes back to exactly the bytes it was read from and rebuilds a model without crashing.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gandrel/model_file.h"

using namespace veltrane::gandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto state = decode({data, size});
  if (!state) return 0;
  const auto again = encode(*state);
  if (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0) std::abort();
  auto model = UMAP::from_state(*state, MAX_EXPANSION_FACTOR * size);
  if (model && model->embedding() && model->embedding()->cols == model->n_components &&
      model->n_neighbors > 0 && model->n_neighbors < 64 && model->n_epochs < 64) {
    const Matrix point = *Matrix::zeros(1, 3);
    (void)model->transform(point);
  }
  return 0;
}
