# System libraries, all from Debian packages installed by scripts/setup.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(MODSEC    REQUIRED IMPORTED_TARGET modsecurity)
pkg_check_modules(TS        REQUIRED IMPORTED_TARGET tree-sitter)
pkg_check_modules(GUMBO     REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(UTF8PROC  REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(RE2       REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET libmaxminddb)
find_package(TBB CONFIG REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(yaml-cpp CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BPF       REQUIRED IMPORTED_TARGET libbpf)
pkg_check_modules(SYSTEMD   REQUIRED IMPORTED_TARGET libsystemd)
find_package(Boost 1.81 CONFIG REQUIRED)          # Boost::headers (Asio, Beast)
find_package(Protobuf REQUIRED)                   # the module: Debian ships no config package
find_package(gRPC CONFIG REQUIRED)                # gRPC::grpc++, gRPC::grpc_cpp_plugin
find_package(CLI11 CONFIG REQUIRED)               # CLI11::CLI11
find_package(LibArchive REQUIRED)                 # LibArchive::LibArchive
if(QUARN_TESTS)
  find_package(GTest CONFIG REQUIRED)
  pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)  # tests write brotli bodies
endif()
if(QUARN_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()

# tree-sitter grammars: C sources fetched by scripts/setup.sh into third_party/.
# Each compiles against its own copy of tree_sitter/parser.h, optimised and
# without sanitizers (generated code, not ours).
function(quarn_grammar name dir)
  set(src ${PROJECT_SOURCE_DIR}/third_party/${dir}/src)
  if(NOT EXISTS ${src}/parser.c)
    message(FATAL_ERROR "${src}/parser.c is missing: run scripts/setup.sh")
  endif()
  add_library(${name} STATIC ${src}/parser.c ${src}/scanner.c)
  target_include_directories(${name} PRIVATE ${src})
  set_target_properties(${name} PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${name} PRIVATE -O2 -w)
  target_link_libraries(${name} PUBLIC PkgConfig::TS)
endfunction()
quarn_grammar(ts_bash tree-sitter-bash)
quarn_grammar(ts_javascript tree-sitter-javascript)
