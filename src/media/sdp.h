// SDP offers and answers and the codec lists they are made from. The codec list
// of a line is rebuilt from its media gateway's codecs each time the gateway link
// comes up.
#pragma once

struct line;

// Rebuilds the line's codec list from its gateway information (or the
// configured preference). 0, or -1 when it cannot be built.
int line_media_init(line *l) noexcept;
