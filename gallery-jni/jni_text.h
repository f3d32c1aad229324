// Text handed to the Java virtual machine must be modified UTF-8 (the JNI
// documents, "Modified UTF-8 Strings"). File names on disk are arbitrary
// bytes, so listings are converted before a Java string is made of them.
#pragma once

#include <cstddef>

#include "gallery-jni/containers.h"

namespace vistrel {

// Appends text to out as modified UTF-8: valid 1- to 3-byte sequences are
// kept, 4-byte sequences become surrogate pairs, a zero byte becomes C0 80
// and any invalid byte becomes U+FFFD. False when memory ran out.
bool to_modified_utf8(const char* text, size_t len, StringT* out);

}  // namespace vistrel
