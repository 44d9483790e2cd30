#pragma once

// libcurl for the transfers. The options and figures the transfers use are
// the long-standing ones (the double-valued progress callback and size
// figures); newer headers mark them deprecated, which is no reason to fail
// the build.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include "base/unique_handle.h"

// A transfer handle and a header list, released on every way out.
using UniqueCurl = UniqueHandle<PointerCloser<CURL, curl_easy_cleanup>>;
using UniqueCurlList = UniqueHandle<PointerCloser<curl_slist, curl_slist_free_all>>;
