#pragma once

// The engine is a shared library whose functions are part of its public
// interface, so they keep default visibility even when the rest of a build
// hides symbols (as the Python module does).
#if defined(_WIN32)
#  if defined(TELVARO_BUILDING_ENGINE)
#    define TELVARO_API __declspec(dllexport)
#  else
#    define TELVARO_API __declspec(dllimport)
#  endif
#else
#  define TELVARO_API __attribute__((visibility("default")))
#endif
