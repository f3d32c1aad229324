// Stand-in decoders for the gate tests: each call is recorded by name.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace decoders_test {
std::vector<std::string> DecoderCalls();
void ClearDecoderCalls();
// Called with the decoder's name at each call (null: none).
void SetDecoderHook(std::function<void(const std::string&)> hook);
}  // namespace decoders_test
