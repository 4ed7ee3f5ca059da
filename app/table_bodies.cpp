// By-name bodies of the functions whose plain forms live in sim/, present/ and the console's
// batch driver: each reads its dynamic inputs the way the function's callers pass them and
// packs the results.

#include <algorithm>
#include <string>

#include "app/batch_driver.h"
#include "app/bodies.h"
#include "present/graphics.h"
#include "present/result_plots.h"
#include "present/results_file.h"
#include "runtime/run_error.h"
#include "sim/fermentation_model.h"
#include "sim/filtfilt.h"
#include "sim/ph_controller.h"
#include "sim/prbs.h"
#include "sim/temperature_controller.h"

namespace kelvora {
namespace {

const Value& read(const Values& inputs, std::size_t k, const char* name) {
  if (k >= inputs.size() || inputs[k].is_absent()) undefined_variable(name);
  return inputs[k];
}

// The first `count` elements of a vector input, read by position (row or column alike).
template <std::size_t N>
std::array<double, N> leading(const Values& inputs, std::size_t k, const char* name) {
  const Value& v = read(inputs, k, name);
  if (v.numel() < N) {
    error("\"" + std::string(name) + "\" needs at least " + std::to_string(N) +
          " elements, but it has " + std::to_string(v.numel()) + ".");
  }
  std::array<double, N> out{};
  std::copy_n(v.elements().begin(), N, out.begin());
  return out;
}

const std::vector<double>& elements(const Values& inputs, std::size_t k, const char* name) {
  return read(inputs, k, name).elements();
}

std::string text_of(const Values& inputs, std::size_t k, const char* name) {
  const Value& v = read(inputs, k, name);
  if (!v.is_text()) error("\"" + std::string(name) + "\" must be a text.");
  return v.str();
}

}  // namespace

Values kelvoramain_body(Session& session, int, Values& inputs) {
  const ConsoleBatch run = console_batch(inputs, session.build == Build::kCurrent);
  BatchServices services{session.randn, session.graphics};
  Values outputs;
  outputs.push_back(kelvoramain(services, run));  // moved: a list would copy the matrix
  return outputs;
}

Values vatmodel_body(Session&, int, Values& inputs) {
  // Time (input 1) and the solver's flag (input 3) are not used.
  const auto y = leading<kStateSize>(inputs, 1, "y");
  const auto p = leading<14>(inputs, 3, "inp1");
  const ModelInputs in{p[0], p[1], p[2], p[3],  p[4],  p[5],  p[6],
                       p[7], p[8], p[9], p[10], p[11], p[12], p[13]};
  const State dy = vatmodel(y, in);
  return {Value::column(std::vector<double>(dy.begin(), dy.end()))};
}

Values tempcont4_body(Session&, int, Values& inputs) {
  const auto inpt = leading<9>(inputs, 0, "inpt");
  const std::optional<double> Fc =
      tempcont4(inpt, elements(inputs, 1, "err"), elements(inputs, 2, "xtc"),
                elements(inputs, 3, "flh"), elements(inputs, 4, "flc"));
  if (!Fc) {
    unassigned_output_warning("Fc", "tempcont4");
    return {Value()};
  }
  return {Value::scalar(*Fc)};
}

Values phcontv3_body(Session&, int, Values& inputs) {
  const auto inpph = leading<8>(inputs, 0, "inpph");
  const PhFlows flows = phcontv3(inpph, elements(inputs, 1, "Er"), elements(inputs, 2, "phc"),
                                 elements(inputs, 3, "flb"), elements(inputs, 4, "fla"),
                                 read(inputs, 5, "a_gap").to_scalar("a_gap"));
  return {Value::scalar(flows.Fb), Value::scalar(flows.Fa)};
}

Values prbs_body(Session& session, int, Values& inputs) {
  const auto z = prbs(elements(inputs, 0, "sp"), read(inputs, 1, "tt").to_scalar("tt"),
                      read(inputs, 2, "step2").to_scalar("step2"), session.randn);
  const std::size_t rows = z.size();
  const std::size_t cols = rows == 0 ? 0 : z.front().size();
  std::vector<double> data(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) data[c * rows + r] = z[r][c];
  }
  return {Value::matrix(rows, cols, std::move(data))};
}

Values filtfilt_body(Session&, int, Values& inputs) {
  return {filtfilt(read(inputs, 0, "b"), read(inputs, 1, "a"), read(inputs, 2, "x"))};
}

Values dlmwrite_body(Session&, int, Values& inputs) {
  dlmwrite(inputs[0], inputs[1], inputs[2], inputs[3], inputs[4]);
  return {};
}

Values plotvat_body(Session& session, int, Values& inputs) {
  plotvat(session.graphics, read(inputs, 0, "x"), read(inputs, 1, "C"));
  return {};
}

Values waitbar_body(Session& session, int, Values& inputs) {
  return {waitbar(session.graphics.progress(), read(inputs, 0, "x"), read(inputs, 1, "message"))};
}

Values subplot_body(Session& session, int, Values& inputs) {
  const std::size_t given = supplied_count(inputs);
  auto whole = [&](std::size_t k, const char* name) {
    return static_cast<int>(read(inputs, k, name).to_scalar(name));
  };
  if (given == 1) {
    session.graphics.subplot(whole(0, "mnp"));
  } else {
    session.graphics.subplot(whole(0, "m"), whole(1, "n"), whole(2, "p"));
  }
  return {Value::scalar(static_cast<double>(session.graphics.current_figure()->current_axes + 1))};
}

Values xlabel_body(Session& session, int, Values& inputs) {
  session.graphics.xlabel(text_of(inputs, 0, "text"));
  return {};
}

Values ylabel_body(Session& session, int, Values& inputs) {
  session.graphics.ylabel(text_of(inputs, 0, "text"));
  return {};
}

Values title_body(Session& session, int, Values& inputs) {
  session.graphics.title(text_of(inputs, 0, "text"));
  return {};
}

}  // namespace kelvora
