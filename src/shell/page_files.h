#pragma once

#include "shell/embedded_page.h"

namespace tallyfern {

// The page build's files as compiled into the program (generated from web/dist).
const EmbeddedPage& web_page_files();

}  // namespace tallyfern
