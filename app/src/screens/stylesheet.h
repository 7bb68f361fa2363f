// The application stylesheet, installed by App as one style element.
#pragma once

namespace fw {
extern const char* const kStylesheet;
}
