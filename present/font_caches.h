#pragma once
// The process-wide font data of the drawing libraries.

namespace kelvora {

// Frees the font caches that cairo and fontconfig keep for the whole process, so that a run
// ends with all its memory returned (leak checkers then see none). Call it only when no
// cairo surface or context is alive; drawing afterwards loads the fonts again.
void release_font_caches();

}  // namespace kelvora
