# Imported targets for the system libraries, found once for every module.
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse-simple libpulse)
pkg_check_modules(V4L2 REQUIRED IMPORTED_TARGET libv4l2)
pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)

# libyuv ships neither pkg-config nor a CMake config.
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(vistrelo_libyuv INTERFACE)
target_include_directories(vistrelo_libyuv SYSTEM INTERFACE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(vistrelo_libyuv INTERFACE ${LIBYUV_LIBRARY})

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(vistrelo_asio INTERFACE)
target_include_directories(vistrelo_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(vistrelo_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vistrelo_asio INTERFACE Threads::Threads)

if(VISTRELO_BUILD_QT)
    find_package(Qt6 COMPONENTS Widgets Svg Test QUIET)
    if(NOT Qt6_FOUND)
        message(STATUS "Qt 6 not found: building without the Qt screen")
        set(VISTRELO_BUILD_QT OFF)
    endif()
endif()
