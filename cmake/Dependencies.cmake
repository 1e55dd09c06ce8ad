# Every dependency is a Debian package installed by scripts/setup.sh.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)
find_package(ZLIB REQUIRED)
# Codecs of the Parquet reader's pages (zlib above serves GZIP).
pkg_check_modules(SNAPPY REQUIRED IMPORTED_TARGET snappy)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
# GZIP pages of a known size are inflated whole by libdeflate (zlib keeps
# the streaming road for the rest).
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)

# The simulated server and the host peers run with Debian's own interpreter,
# which has python3-cryptography (installed by scripts/setup.sh).
set(QM_SYSTEM_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with sqlite3 and cryptography")
