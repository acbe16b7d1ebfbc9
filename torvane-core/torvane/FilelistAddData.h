#ifndef TORVANE_FILELISTADDDATA_H
#define TORVANE_FILELISTADDDATA_H

#include "HintedUser.h"

#include <string>

namespace vesk {

// Which part of whose file list, asked for by whom.
struct FilelistAddData {
    HintedUser user;
    // Hook subscribers registered under this key are not asked about the request.
    const void* caller = nullptr;
    // ADC form, ending in '/'.
    std::string listPath;
};

} // namespace vesk

#endif
