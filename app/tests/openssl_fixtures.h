// Keys, certificates and PKCS#12 files made at test time with the openssl
// command line, in a folder of the fixture's own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "test_files.h"

namespace tomel::testing {

class OpensslFolder {
public:
    // Runs an openssl command line in the folder; false when it failed.
    bool run(const std::string& args) {
        std::string cmd = "cd '" + dir_.path() + "' && openssl " + args + " >>log.txt 2>&1";
        return std::system(cmd.c_str()) == 0;
    }
    std::string read(const std::string& leaf) const { return read_file(dir_ / leaf); }
    void write(const std::string& leaf, const std::string& bytes) const { write_file(dir_ / leaf, bytes); }
    std::string path(const std::string& leaf) const { return dir_ / leaf; }
    std::string log() const { return read("log.txt"); }

    // A private key in PKCS#8 DER from genpkey options ("-algorithm EC -pkeyopt …").
    std::string key(const std::string& leaf, const std::string& genpkey_options) {
        EXPECT_TRUE(run("genpkey " + genpkey_options + " -out " + leaf + ".pem")) << log();
        EXPECT_TRUE(run("pkcs8 -topk8 -nocrypt -in " + leaf + ".pem -outform DER -out " + leaf + ".der")) << log();
        return read(leaf + ".der");
    }

    // A self-signed certificate (DER) for the key file leaf.pem.
    std::string self_signed(const std::string& leaf, const std::string& subject, const std::string& extra = "") {
        EXPECT_TRUE(run("req -new -x509 -key " + leaf + ".pem -subj '" + subject + "' -days 30 " + extra +
                        " -outform DER -out " + leaf + ".cer"))
            << log();
        return read(leaf + ".cer");
    }

private:
    TempDir dir_{"tomel-openssl"};
};

// What `openssl pkcs12 -info` says of a key file in our profile.
inline void expect_our_key_file_profile(const std::string& info) {
    EXPECT_NE(info.find("MAC: sha256, Iteration 10000"), std::string::npos) << info;
    EXPECT_NE(info.find("PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration 10000, PRF hmacWithSHA256"),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 10000, PRF hmacWithSHA256"),
              std::string::npos)
        << info;
}

inline const std::string kEcP256 = "-algorithm EC -pkeyopt ec_paramgen_curve:P-256";
inline const std::string kEcP384 = "-algorithm EC -pkeyopt ec_paramgen_curve:P-384";
inline std::string rsa_bits(int bits) { return "-algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits); }

}  // namespace tomel::testing
