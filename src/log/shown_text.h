// What the text log forms make of text that may come from outside.
//
// Messages carry server answers, document values, scan-report contents and
// file names as they stand. The console line and the bare message show
// every C0 control character except tab, and DEL, as an escape ("\n", "\r",
// "\x1b", "\x7f"), so such text can neither end the line and forge one of
// its own (a CI runner reads lines starting "::" as commands) nor drive the
// terminal. The program's own messages hold a line feed only as their last
// character, and that one is kept. The JSON line escapes by itself and
// shows the message unchanged.
#ifndef QSR_LOG_SHOWN_TEXT_H_
#define QSR_LOG_SHOWN_TEXT_H_

#include <string>
#include <string_view>

namespace logging {

// `text` with its control characters escaped, a final line feed kept.
std::string ShownText(std::string_view text);

}  // namespace logging

#endif  // QSR_LOG_SHOWN_TEXT_H_
