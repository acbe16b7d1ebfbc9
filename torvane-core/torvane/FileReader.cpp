/*
 * Hands a file to the callback block by block through one buffer, until a read gives nothing or
 * the callback answers false.
 */
#include "FileReader.h"

#include "File.h"
#include "Util.h"

#include <fcntl.h>

#include <algorithm>

namespace vesk {

void FileReader::read(const std::string& path, const DataCallback& callback) {
    File file(path, File::READ, 0, File::BUFFER_SEQUENTIAL);
    read(file, callback);
}

void FileReader::read(File& file, const DataCallback& callback) {
    const size_t size = std::max(blockSize, DefaultBlockSize);
    if (buffer.size() != size) {
        buffer.resize(size);
        buffer.shrink_to_fit();
    }

    int64_t offset = 0;
    for (bool more = true; more;) {
        size_t length = buffer.size();
        const size_t count = file.read(buffer.data(), length);
        if (count == 0)
            break;
        // The answer takes effect only after the advice below, so the block on which the callback
        // stops is covered too.
        more = callback(buffer.data(), count);
        const int error = posix_fadvise(file.fd, offset, static_cast<off_t>(count),
                                        POSIX_FADV_DONTNEED);
        // posix_fadvise returns its error number instead of setting errno.
        if (error != 0)
            throw FileException(Util::translateError(error));
        offset += static_cast<int64_t>(count);
    }
}

} // namespace vesk
