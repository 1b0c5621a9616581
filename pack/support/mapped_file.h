// mapped_file.h - a whole file mapped read-only, for as long as the object lives.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace pack {

class MappedFile {
public:
    // Throws Error when the file cannot be opened or mapped.
    explicit MappedFile(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace pack
