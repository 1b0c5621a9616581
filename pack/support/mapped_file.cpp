// mapped_file.cpp - a whole file mapped read-only through the host's calls.
#include "pack/support/mapped_file.h"

#include "pack/support/errors.h"
#include "pack/support/system.h"
#include "pack/support/text.h"

namespace pack {

MappedFile::MappedFile(const std::string& path) {
    if (!os::mapFile(path, data_, size_)) throwSystemError("cannot open " + printable(path));
}

MappedFile::~MappedFile() { os::unmapFile(data_, size_); }

}  // namespace pack
