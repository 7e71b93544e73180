/*
 * Answers both calls with the same fixed error: the arguments are unnamed, the reader is never
 * called and no file is touched.
 */
#include "proto/proto.h"

namespace mivo::proto {

support::Result<Loaded> Load(const std::string&, const std::string&, const ReadFunc&) {
    return support::NewError("proto: the protocol-buffer compiler is not built yet");
}

support::Result<std::string> Generate(const File&,
                                      const std::map<std::string, std::shared_ptr<File>>&) {
    return support::NewError("proto: the protocol-buffer compiler is not built yet");
}

}  // namespace mivo::proto
