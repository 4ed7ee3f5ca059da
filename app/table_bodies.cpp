#include "app/bodies.h"
#include "runtime/run_error.h"

namespace kelvora {
namespace {
[[noreturn]] void not_built(const char* name) {
  error(std::string("The function \"") + name + "\" is not built yet.");
}
}  // namespace

Values kelvoramain_body(Session&, int, Values&) { not_built("kelvoramain"); }
Values dlmwrite_body(Session&, int, Values&) { not_built("dlmwrite"); }
Values vatmodel_body(Session&, int, Values&) { not_built("vatmodel"); }
Values phcontv3_body(Session&, int, Values&) { not_built("phcontv3"); }
Values plotvat_body(Session&, int, Values&) { not_built("plotvat"); }
Values prbs_body(Session&, int, Values&) { not_built("prbs"); }
Values tempcont4_body(Session&, int, Values&) { not_built("tempcont4"); }
Values waitbar_body(Session&, int, Values&) { not_built("waitbar"); }
Values subplot_body(Session&, int, Values&) { not_built("subplot"); }
Values xlabel_body(Session&, int, Values&) { not_built("xlabel"); }
Values ylabel_body(Session&, int, Values&) { not_built("ylabel"); }
Values filtfilt_body(Session&, int, Values&) { not_built("filtfilt"); }
Values title_body(Session&, int, Values&) { not_built("title"); }

}  // namespace kelvora
