#ifndef TORVANE_EXCEPTION_H
#define TORVANE_EXCEPTION_H

#include <exception>
#include <string>
#include <utility>

namespace vesk {

// Root of the core's failures: a text and an optional error code (socket errors set it).
class Exception : public std::exception {
public:
    Exception() = default;
    explicit Exception(std::string error, int errorCode = 0) noexcept
        : error(std::move(error)), errorCode(errorCode) {}
    ~Exception() override = default;

    const char* what() const noexcept override { return error.c_str(); }
    virtual const std::string& getError() const noexcept { return error; }
    virtual int getErrorCode() const noexcept { return errorCode; }

protected:
    std::string error;
    int errorCode = 0;
};

// Members of the family that add nothing to the base.
#define TORVANE_PLAIN_EXCEPTION(Name)        \
    class Name : public ::vesk::Exception {  \
    public:                                  \
        using ::vesk::Exception::Exception;  \
    }

TORVANE_PLAIN_EXCEPTION(FileException);
TORVANE_PLAIN_EXCEPTION(SimpleXMLException);
TORVANE_PLAIN_EXCEPTION(ThreadException);
TORVANE_PLAIN_EXCEPTION(AbortException);
TORVANE_PLAIN_EXCEPTION(CryptoException);
TORVANE_PLAIN_EXCEPTION(HashException);
TORVANE_PLAIN_EXCEPTION(DbException);
TORVANE_PLAIN_EXCEPTION(ShareException);
TORVANE_PLAIN_EXCEPTION(QueueException);
TORVANE_PLAIN_EXCEPTION(DupeException);
TORVANE_PLAIN_EXCEPTION(SearchTypeException);
TORVANE_PLAIN_EXCEPTION(ParseException);

} // namespace vesk

#endif
