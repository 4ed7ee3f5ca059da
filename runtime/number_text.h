#pragma once
// Text of numbers and formats: the run-time's `num2str`, the escape step of `sprintf`, and
// `computer`, the platform name that decides how results files are opened.

#include <string>
#include <string_view>

namespace kelvora {

// The text of one number, as `%.15g` writes it: 15 significant digits, so every decimal the
// user typed survives. Below 1 the text stops at the 15th decimal place, so the noise of an
// added 2^-52 never shows ("0.0426" for 0.0426 + 2^-52, "0" for 2^-52 itself). Whole
// numbers have no decimal point ("-30"); large and small magnitudes take an exponent
// ("1e+20", "1e-05"). A value that reads as zero is "0", never "-0". Infinities and
// not-a-number read "Inf", "-Inf" and "NaN".
std::string num2str(double x);

// The format text with its escapes replaced: backslash-n by a line feed, backslash-t by a
// tab, a doubled backslash by one backslash, and "%%" by "%". Every other character,
// including a backslash before any other letter, is kept as it stands.
std::string sprintf_escapes(std::string_view format);

// A short upper-case name of the platform type the program was built for, such as
// "LINUX64" on 64-bit x86 Linux. Only Apple platforms give a name beginning with "MAC".
std::string computer();

}  // namespace kelvora
