#include "sim/temperature_controller.h"

#include <optional>

#include "runtime/run_error.h"
#include "sim/controller_history.h"

namespace kelvora {
namespace {

// The flow the law starts from on the first sample, before any flow has been recorded.
constexpr double kFirstSampleFlow = 0.001;
// The smallest flow the law returns: never 0, so the model's heat-exchange term (which
// divides by a power of the flow) stays defined.
constexpr double kFlowFloor = 0.0001;

// The error one sample back and the temperatures one and two samples back.
struct PastSamples {
  double errn1;
  double xtcn1;
  double xtcn2;
};

// The three cases q = 1, q = 2, q >= 3, tested in that order; nothing for a q in none of them.
std::optional<PastSamples> past_samples(double q, double error2, std::span<const double> err,
                                        std::span<const double> xtc) {
  if (q == 1) {
    const double x1 = history_at(xtc, 1, "xtc");
    return PastSamples{error2, x1, x1};
  }
  if (q == 2) {
    const double x1 = history_at(xtc, 1, "xtc");
    return PastSamples{history_at(err, 1, "err"), x1, x1};
  }
  if (q >= 3) {
    return PastSamples{history_at(err, q - 1, "err"), history_at(xtc, q - 1, "xtc"),
                       history_at(xtc, q - 2, "xtc")};
  }
  return std::nullopt;
}

// The flow recorded one sample back in the active mode's history.
double previous_flow(double q, std::span<const double> flows, const char* name) {
  if (q == 1) return kFirstSampleFlow;
  if (q == 2) return history_at(flows, 1, name);
  return history_at(flows, q - 1, name);
}

double floored(double flow) {
  return flow <= 0 ? kFlowFloor : flow;
}

}  // namespace

std::optional<double> tempcont4(const std::array<double, 9>& inpt, std::span<const double> err,
                                std::span<const double> xtc, std::span<const double> flh,
                                std::span<const double> flc) {
  const double q = inpt[kTempQ];
  const double error2 = inpt[kTempError2];
  const double b = inpt[kTempB];

  const std::optional<PastSamples> past = past_samples(q, error2, err, xtc);
  if (b != 0 && b != 1) return std::nullopt;
  if (!past) undefined_variable("errn1");
  // Second difference of the measured temperature (not of the error), with no division by
  // the sampling time; it damps the flow change when the temperature already bends back.
  const double xtcq = history_at(xtc, q, "xtc");

  if (b == 1) {
    const double flown2 = previous_flow(q, flh, "flh");
    const double Ph = error2 - past->errn1;
    const double Ih = error2 / inpt[kTempTiH];
    const double Dh = inpt[kTempTdH] * (xtcq - 2 * past->xtcn1 + past->xtcn2);
    const double deltah = inpt[kTempKch] * (Ph + Ih - Dh);
    return floored(flown2 + deltah);
  }
  // Cooling: a negative error (broth too warm) gives a negative increment, which raises the
  // cold-water flow once subtracted.
  const double flown1 = previous_flow(q, flc, "flc");
  const double Pc = error2 - past->errn1;
  const double Ic = error2 / inpt[kTempTiC];
  const double Dc = inpt[kTempTdC] * (xtcq - 2 * past->xtcn1 + past->xtcn2);
  const double deltac = inpt[kTempKcc] * (Pc + Ic - Dc);
  return floored(flown1 - deltac);
}

}  // namespace kelvora
