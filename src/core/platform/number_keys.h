#pragma once
// The key filter of the window's number edits. A typed character is judged against the text as
// it will be once the key has been typed: the selection it replaces is gone and the character
// stands between what was left and right of it. So typing "-1.55" over a selected "-1.5" keeps
// its minus sign, and a second full stop or minus sign is refused wherever the caret is.
#include <string_view>

namespace densoscan {

enum class NumberKeys {
    Digits,         // 0-9 only: borders, widths, gaps, level, smoothing
    SignedInteger,  // digits and one minus sign at the very start: section numbers
    Real,           // digits and one full stop, a comma typed becomes the full stop
    SignedReal,     // a Real with one minus sign anywhere: angles, dispersion, noise cut
    Scale,          // digits and one full stop; a comma is refused (the display scale)
};

inline constexpr char kBackspaceKey = '\b';

// The character to type for key, or '\0' when the edit refuses it. before and after are the
// edit's text left and right of the place the key goes to, the selection already taken out.
// Backspace always passes; every other control character (Enter included) is refused.
char FilterNumberKey(NumberKeys kind, std::string_view before, std::string_view after, char key);

}  // namespace densoscan
