#include <cstdlib>

#include "base/no_destructor.h"
#include "ondrix/inference.h"
#include "settings/settings.h"

namespace ondrix {
namespace {

// Retry delays shortened by a factor, for end-to-end tests of retried requests (test builds
// only; production ignores the override).
class ScaledClock final : public veltrane::tasks::Clock {
 public:
  explicit ScaledClock(double scale) : scale_(scale) {}
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep_for(veltrane::tasks::Millis d, const veltrane::tasks::CancelToken& cancel) override {
    auto scaled =
        veltrane::tasks::Millis(static_cast<std::int64_t>(static_cast<double>(d.count()) * scale_));
    return veltrane::tasks::real_clock().sleep_for(scaled, cancel);
  }

 private:
  double scale_;
};

}  // namespace

veltrane::tasks::Clock& pipeline_clock() {
  static veltrane::tasks::Clock* clock = []() -> veltrane::tasks::Clock* {
    std::string v = veltrane::settings::test_override("ONDRIX_RETRY_SCALE");
    if (!v.empty()) {
      char* end = nullptr;
      double s = std::strtod(v.c_str(), &end);
      if (end && *end == 0 && s >= 0.0 && s < 1.0) {
        // Retry waits on batch threads may still read it while the process exits.
        static veltrane::base::NoDestructor<ScaledClock> scaled(s);
        return scaled.get();
      }
    }
    return &veltrane::tasks::real_clock();
  }();
  return *clock;
}

}  // namespace ondrix
