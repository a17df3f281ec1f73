// Turns the difference between two cell buffers into terminal output: only cells that changed
// are written, with the shortest cursor moves and colour changes this simple scheme allows. A
// short run of unchanged cells between two changes on a row is written again instead of jumped
// over when that takes fewer bytes (look changes counted); only cells of one plain code point one
// column wide are written that way, so the cursor ends up where the terminal agrees it is. Going
// down one row from a known column, a carriage return and line feed followed by the row's first
// cells (a pane's border) stand in for a move where that is shorter.
//
// Output uses absolute cursor positioning (CUP), CR LF to the next row (never from the last one),
// and SGR with 256-colour indexes; nothing else.
// After each batch the colours and modifiers are reset, so the terminal is left in its default
// look between frames.
#pragma once

#include <string>

#include "kavro/term/buffer.hpp"
#include "kavro/term/style.hpp"

namespace kavro::term {

// Appends to `out` the bytes that turn a screen showing `prev` into one showing `next`. Both
// buffers must have the same area.
void render_diff(const Buffer& prev, const Buffer& next, std::string& out);

// Appends the SGR sequence that changes the look `from` into the look `to` (nothing when they
// are equal). Both are cell looks: colours set or not, modifiers added.
void append_style_change(const Cell& from, const Cell& to, std::string& out);

}  // namespace kavro::term
