/* The command line's arguments, split as Windows programs split them, without the C run-time. */
#ifndef KELMORA_CHECK_ARGS_H
#define KELMORA_CHECK_ARGS_H

#include <wchar.h>

/* The arguments after the program's name, each null-terminated in `out` (of `size` wide
 * characters; a longer line is cut), at most `most` of them pointed to from `args`. White space
 * separates; double quotes group; 2n backslashes before a quote give n and the quote groups, 2n+1
 * give n and a literal quote. Returns how many arguments there are, kept or not. */
unsigned split_arguments(const wchar_t *line, wchar_t *out, unsigned size, const wchar_t *args[], unsigned most);

#endif
