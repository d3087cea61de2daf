// SPDX-License-Identifier: Apache-2.0
// Texts for the terminal. Values shown by the tool come from files and from
// the network; control characters in them must not reach the terminal as
// such (they could move the cursor, rewrite earlier lines or hide text).

#ifndef OVREL_TOOLS_OVREL_CONFIG_TEXT_H_
#define OVREL_TOOLS_OVREL_CONFIG_TEXT_H_

#include <string>

namespace ovrel::tool {

// text with every control byte (below 0x20, and 0x7f) written as an escape:
// \n, \r, \t, or \xNN. Other bytes are kept, so UTF-8 text stays readable.
std::string Printable(const std::string& text);

// Writes "ovrel-config: <message>" and a line end to stderr. message is shown
// as it stands; callers pass values through Printable.
void PrintError(const std::string& message);

}  // namespace ovrel::tool

#endif  // OVREL_TOOLS_OVREL_CONFIG_TEXT_H_
