// Symbol visibility and format checking shared by every library.
#pragma once

// Every library is built with hidden visibility; the names a library offers
// to others are marked with TARVO_EXPORT.
#define TARVO_EXPORT __attribute__((visibility("default")))

// printf-style format checking: TARVO_PRINTF(format position, first argument).
#define TARVO_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
