#pragma once
// The by-name bodies of the program's array functions: each unpacks its dynamic inputs,
// calls the function's plain C++ form and packs the results.

#include "app/function_table.h"

namespace kelvora {

Values kelvorav20_body(Session& session, int nargout, Values& inputs);
Values defaults_body(Session& session, int nargout, Values& inputs);
Values kelvoramain_body(Session& session, int nargout, Values& inputs);
Values dlmwrite_body(Session& session, int nargout, Values& inputs);
Values vatmodel_body(Session& session, int nargout, Values& inputs);
Values phcontv3_body(Session& session, int nargout, Values& inputs);
Values plotvat_body(Session& session, int nargout, Values& inputs);
Values prbs_body(Session& session, int nargout, Values& inputs);
Values tempcont4_body(Session& session, int nargout, Values& inputs);
Values waitbar_body(Session& session, int nargout, Values& inputs);
Values subplot_body(Session& session, int nargout, Values& inputs);
Values xlabel_body(Session& session, int nargout, Values& inputs);
Values ylabel_body(Session& session, int nargout, Values& inputs);
Values filtfilt_body(Session& session, int nargout, Values& inputs);
Values title_body(Session& session, int nargout, Values& inputs);

}  // namespace kelvora
