#pragma once
// Link clicks in message frames: the window's web engine runs no page
// listener inside a frame without script permission, and the page's frame
// policy stops the frame's own navigation before the window is asked. So
// the window hands the place of each primary click to the page, which opens
// a message link found there; a clicked link that leaves the page is never
// followed in the window, its target goes to the page.

#include <string>
#include <string_view>

namespace corvane::shell {

// Whether a clicked link at url leads away from the page served at origin
// ("http://127.0.0.1:<port>"): the page's own addresses, "about:" jumps
// within a message and the page's "blob:" files stay in the window.
bool leaves_page(std::string_view url, std::string_view origin);

// The origin of the page's start URL: scheme, host and port.
std::string page_origin(std::string_view start_url);

// The script handing a clicked link's target to the page.
std::string frame_link_script(std::string_view url);

// The script handing the place of a click in the web view (CSS pixels of
// the page's viewport) to the page.
std::string frame_click_script(double x, double y);

}  // namespace corvane::shell
