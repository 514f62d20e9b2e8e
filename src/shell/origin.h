#pragma once

#include <string>
#include <string_view>

namespace tallyfern {

// The program's own origin: the custom scheme that serves the embedded page files.
inline constexpr std::string_view kAppScheme = "tallyfern";
inline constexpr std::string_view kAppOrigin = "tallyfern://localhost";

// True when `uri` lies in the program's own origin: exactly the scheme and host above, with
// no user, port or longer host name, followed by a path, query, fragment or nothing.
bool is_app_uri(std::string_view uri);

// The URI of a page file under the program's origin ("index.html" ->
// "tallyfern://localhost/index.html").
std::string app_uri(std::string_view page_path);

// The path part of an app URI, without query or fragment ("/" for an empty path).
std::string_view app_uri_path(std::string_view uri);

}  // namespace tallyfern
