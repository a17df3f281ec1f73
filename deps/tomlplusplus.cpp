// toml++'s compiled part, built into the program (Debian ships only a shared libtomlplusplus).
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
