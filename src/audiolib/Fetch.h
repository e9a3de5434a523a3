// A small HTTP client for playlists: GET a URL into memory, following
// redirects, with a read time-out and a size bound.
#pragma once

#include <atomic>
#include <string>

namespace kva {

// False with LastError set (ErrNoNet, ErrTimeout, ErrFileOpen) on failure.
bool FetchUrl(const std::string& url, int timeoutMs, std::string& body, const std::atomic<bool>* cancel = nullptr,
              std::size_t maxBytes = 1 << 20);

}  // namespace kva
