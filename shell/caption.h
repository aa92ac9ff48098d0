// The window's caption on this system: the desktop's own, or the page's. With
// the page's, the window is client-side decorated with no title bar of its
// own, and the page draws the caption row and its buttons and starts moves and
// top-edge resizes through the shell's window operations.
//
// The shell decides once, before the window is shown, and writes here what the
// commands need to know; the commands run off the main thread and only read.
// Plain C++, no GTK: the application's command bodies include this.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// The buttons of a GTK decoration layout ("menu:minimize,maximize,close") as
// "start:end", each side a comma-separated list of minimize, maximize and
// close: other names are dropped, each button is kept where it first appears,
// and a layout without a colon puts everything at the start, as GTK does.
std::string caption_buttons(std::string_view gtk_layout);

// Whether the window was built with the page as its caption. Any thread.
bool caption_integrated();

// The desktop's button layout in caption_buttons' form; ":minimize,maximize,close"
// until the shell has read it. Any thread.
std::string caption_layout();

// The shell's writes, on the main thread.
void set_caption_integrated(bool on);
void set_caption_layout(std::string layout);

}  // namespace shell
