// The command's road: the open file looked up, read whole from disk (never
// the window's unsaved state), the trusted set taken from the store, then
// the check. Kept apart from the check itself, which reads only bytes.
#include <sys/stat.h>

#include <exception>

#include "files/fileref.h"
#include "files/fileref_ops.h"
#include "files/io_error.h"
#include "files/files.h"
#include "certs/certs.h"
#include "certs/trusted.h"
#include "verify/verify.h"

namespace tomel {

Result<SignatureCheck> check_signatures_task(const FileRef& file, Certs& certs) {
    using R = Result<SignatureCheck>;
    Result<Certs*> store = certs_folder(certs);
    if (!store) return R::fail(store.error());
    const std::set<std::string> trusted = trusted_fingerprints(**store);
    if (!file.is_content_address()) {
        Fd f{open_for_reading(file.text)};
        if (f.fd < 0) return R::fail("The file cannot be read (" + io_reason(errno) + ").");
        struct stat st {};
        if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode)) return verify_signatures_of_file(f.fd, trusted);
    }
    Result<std::string> bytes = read_whole_file(file);
    if (!bytes) return R::fail("The file cannot be read (" + bytes.error() + ").");
    return verify_all_signatures(*bytes, trusted);
}

Result<std::string> signatures_check_body(Files& files, Certs& certs, const std::string& id) {
    using R = Result<std::string>;
    Result<FileRef> ref = lookup_open_file(files, id);
    if (!ref) return R::fail(ref.error());
    try {
        Result<SignatureCheck> check = check_signatures_task(*ref, certs);
        if (!check) return R::fail(check.error());
        return R::ok(signature_check_json(*check));
    } catch (const std::exception& e) {
        return R::fail(e.what());
    }
}

}  // namespace tomel
