#pragma once
// `velkin analyze report`: how --open reaches the browser.
#include <string>

namespace velkin::commands {

// Tests replace the opener so no browser starts.
using BrowserOpener = void (*)(const std::string& uri);
void set_browser_opener(BrowserOpener opener);  // nullptr restores the platform's

}  // namespace velkin::commands
