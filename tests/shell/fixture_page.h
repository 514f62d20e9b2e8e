#pragma once

#include "shell/embedded_page.h"

namespace tallyfern {

// The fixture page of tests/shell/fixture_page, embedded by the same generator as the real one.
const EmbeddedPage& fixture_page_files();

}  // namespace tallyfern
