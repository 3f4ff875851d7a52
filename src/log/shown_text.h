// What the text log forms make of text that may come from outside.
//
// Messages carry server answers, document values, scan-report contents and
// file names as they stand. The console line and the bare message show as
// an escape every character that could end the line, forge one of its own
// (a CI runner reads lines starting "::" as commands), drive the terminal
// or reorder what it shows:
//   - the C0 controls except tab, and DEL, as "\n", "\r" or "\x1b", "\x7f";
//   - the C1 controls U+0080 to U+009F (NEL among them), the line and
//     paragraph separators U+2028 and U+2029, and the bidirectional
//     controls U+202A to U+202E and U+2066 to U+2069, as "\u0085",
//     "\u2028", "\u202e";
//   - a byte from 0x80 to 0x9F that is not part of a valid UTF-8
//     character (a terminal may take it for an 8-bit C1 control), as
//     "\x9b".
// Every other character and byte is kept. The program's own messages hold a
// line feed only as their last character, and that one is kept. The JSON
// line escapes by itself and shows the message unchanged.
#ifndef QSR_LOG_SHOWN_TEXT_H_
#define QSR_LOG_SHOWN_TEXT_H_

#include <string>
#include <string_view>

namespace logging {

// `text` with its control characters escaped, a final line feed kept.
std::string ShownText(std::string_view text);

}  // namespace logging

#endif  // QSR_LOG_SHOWN_TEXT_H_
