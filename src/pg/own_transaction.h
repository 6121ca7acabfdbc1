// A statement in a transaction of its own, sent with its begin and commit
// in one round trip.
#pragma once
#include <string_view>

// Whether a statement text may go out in pipeline mode, which takes the
// extended protocol, between its transaction's begin and commit: it is
// surely one statement without parameters. It begins with a letter (a
// comment could hide what follows), holds no '$' (a parameter, or dollar
// quoting) and no ';' but at its end, where blanks may follow; and it is not
// COPY, which pipeline mode refuses. Anything else takes three round trips.
bool FitsOnePipeline(std::string_view text);
