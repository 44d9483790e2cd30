#pragma once

// libcurl for the transfers. The options and figures the transfers use are
// the long-standing ones (the double-valued progress callback and size
// figures); newer headers mark them deprecated, which is no reason to fail
// the build.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include <memory>

struct CurlEasyDeleter {
    void operator()(CURL *pstCurl) const { curl_easy_cleanup(pstCurl); }
};
struct CurlListDeleter {
    void operator()(curl_slist *pstList) const { curl_slist_free_all(pstList); }
};

// A transfer handle and a header list, released on every way out.
using UniqueCurl = std::unique_ptr<CURL, CurlEasyDeleter>;
using UniqueCurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
