# Cross build for the device: 32-bit ARM, hard-float EABI, with Debian's cross
# toolchain (crossbuild-essential-armhf) and the armhf multiarch builds of our
# libraries (libosip2-dev:armhf, libc-ares-dev:armhf, nettle-dev:armhf,
# libgtest-dev:armhf). scripts/armhf-deps installs all of it.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
#
# Target programs built here (the unit tests, and the test discovery that runs
# them at build time) are started through qemu user-mode emulation.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ORV_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${ORV_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ORV_ARMHF_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ORV_ARMHF_TRIPLET})

# Multiarch: the armhf libraries live beside the host's under /usr, in
# /usr/lib/arm-linux-gnueabihf and /usr/include/arm-linux-gnueabihf. The cross
# compiler and linker search those on their own; with the library architecture
# set, find_library and find_package search /usr/lib/arm-linux-gnueabihf (GTest's
# config is in its cmake/GTest) and never the host's /usr/lib/x86_64-linux-gnu.

# Large-file support: 64-bit off_t, and stat, readdir and friends that work on
# any file system. Without it readdir under qemu on an ext4 host fails with
# EOVERFLOW (the 64-bit directory offsets do not fit) and a directory looks
# empty. time_t stays as the device's C library has it (32 bits): libosip2's
# records hold struct timeval.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

# pkg-config reads only the armhf .pc files (and the architecture-independent
# ones), never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ORV_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Emulation. The armhf runtime is the multiarch one (libc6:armhf, libstdc++6:armhf,
# pulled in by the -dev packages above), installed under the host's own / like
# the device's root file system: /lib/ld-linux-armhf.so.3 and
# /usr/lib/arm-linux-gnueabihf. "-L /" tells qemu to look nowhere else, and
# overrides a QEMU_LD_PREFIX from the environment. Pointing it at the cross
# toolchain's /usr/arm-linux-gnueabihf instead would start that tree's loader but
# still load the libc of libc6:armhf, two different glibc builds in one process.
find_program(ORV_QEMU_ARM qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORV_QEMU_ARM} -L /)
