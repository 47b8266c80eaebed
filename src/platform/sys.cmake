# The seams below core (sys_*.h: files, calendar time, random bytes, secrets in memory): one
# implementation per system, chosen here and nowhere else. Included by this folder's
# CMakeLists.txt and by the Windows cross-build of core (cmake/windows-core).
set(_sys ${CMAKE_CURRENT_LIST_DIR})
if(WIN32)
  add_library(velmora_platform_sys STATIC
    ${_sys}/win/sys_files.cpp ${_sys}/win/sys_time.cpp ${_sys}/win/sys_random.cpp
    ${_sys}/win/sys_memory.cpp)
  target_link_libraries(velmora_platform_sys PUBLIC bcrypt)
else()
  add_library(velmora_platform_sys STATIC
    ${_sys}/posix/sys_files.cpp ${_sys}/posix/sys_time.cpp ${_sys}/posix/sys_random.cpp
    ${_sys}/posix/sys_memory.cpp)
  target_link_libraries(velmora_platform_sys PUBLIC OpenSSL::Crypto)
endif()
target_include_directories(velmora_platform_sys PUBLIC ${_sys}/..)
