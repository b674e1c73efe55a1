# Installation into the system's fixed paths (DESTDIR honoured):
#   cmake --install <build> [--component runtime|tools|emulator]
# runtime: the daemon and its unit, the libraries and plug-ins under the
# names they are loaded by, the client library's own folder, the headers and
# libq9r.pc, the translation files, the folders and the example programs;
# tools: the configuration programs; emulator: zboard-emu with the firmware
# images and descriptors it serves and its example configurations.
# packaging/build-packages.sh makes the Debian packages from these.

set(TARVO_EXEC_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(TARVO_DIR_PERMISSIONS ${TARVO_EXEC_PERMISSIONS})
set(TARVO_DATA_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

if(TARGET zserver-daemon)
  install(TARGETS zserver-daemon RUNTIME DESTINATION /usr/sbin PERMISSIONS ${TARVO_EXEC_PERMISSIONS}
          COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/Tools/ZServer/zserver-daemon.service DESTINATION /usr/lib/systemd/system
          PERMISSIONS ${TARVO_DATA_PERMISSIONS} COMPONENT runtime)
endif()

# Libraries and plug-ins under the names they are loaded or linked by:
# "libq9r-server.so" (and "libq9r.so", the name applications link), the
# client "libq9r-client.so", the gateway "zgw.so", the identification
# library "zva.so" (and "libzva.so", the tools' name) and "libzisdn.so".
# OPTIONAL: a tree that builds only some targets (the thread-sanitizer one)
# installs without them.
foreach(target q9r_server_library q9r_client_library zva zisdn zgw)
  if(TARGET ${target})
    install(TARGETS ${target} LIBRARY DESTINATION /usr/lib PERMISSIONS ${TARVO_DATA_PERMISSIONS}
            COMPONENT runtime OPTIONAL)
  endif()
endforeach()
foreach(link libq9r.so libzva.so)
  install(FILES ${TARVO_PLUGIN_DIR}/${link} DESTINATION /usr/lib COMPONENT runtime)
endforeach()

# The client route: /usr/lib/tarvo/client/libq9r.so is the client library,
# so an application linked with -lq9r runs through the daemon with that
# folder first in its library path.
set(TARVO_CLIENT_ROUTE /usr/lib/tarvo/client)
set(route_link ${CMAKE_BINARY_DIR}/install/client/libq9r.so)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install/client)
file(CREATE_LINK ../../libq9r-client.so ${route_link} SYMBOLIC)
install(FILES ${route_link} DESTINATION ${TARVO_CLIENT_ROUTE} COMPONENT runtime)

install(FILES ${PROJECT_SOURCE_DIR}/api/q9r.h ${PROJECT_SOURCE_DIR}/api/q9rapi.h ${PROJECT_SOURCE_DIR}/api/q9rcodes.h
              ${PROJECT_SOURCE_DIR}/api/q9rdefs.h ${PROJECT_SOURCE_DIR}/base/TarvoExport.h
              ${PROJECT_SOURCE_DIR}/base/ZBaseException.h
        DESTINATION /usr/include/tarvo PERMISSIONS ${TARVO_DATA_PERMISSIONS} COMPONENT runtime)
configure_file(${CMAKE_CURRENT_LIST_DIR}/libq9r.pc.in ${CMAKE_BINARY_DIR}/libq9r.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/libq9r.pc DESTINATION /usr/lib/pkgconfig PERMISSIONS ${TARVO_DATA_PERMISSIONS}
        COMPONENT runtime)

# Translation files of the daemon and the tools, of the logging tool, of the
# cadence wizard and of the client library.
install(FILES ${PROJECT_SOURCE_DIR}/languages/programs.lang ${PROJECT_SOURCE_DIR}/languages/ZLogConfig.lang
              ${PROJECT_SOURCE_DIR}/languages/ZCPConfig.lang ${PROJECT_SOURCE_DIR}/languages/Q9R-C.lang
        DESTINATION /etc/tarvo/languages PERMISSIONS ${TARVO_DATA_PERMISSIONS} COMPONENT runtime)

# The versioned folder of the firmware images and hardware descriptors
# (installed by the boards' driver or the emulator) is the host software's
# too: the ISDN stack keeps its flags file "isdn.dat" there.
foreach(dir /etc/tarvo/config /etc/tarvo/2.1.0 /etc/zserver /var/log/tarvo2.1)
  install(DIRECTORY DESTINATION ${dir} DIRECTORY_PERMISSIONS ${TARVO_DIR_PERMISSIONS} COMPONENT runtime)
endforeach()

# The example applications, built against the installed headers; the
# gateway example with its far SIP end's sipp scenario and the gateway
# settings it runs with.
install(FILES ${PROJECT_SOURCE_DIR}/examples/r2call.cpp ${PROJECT_SOURCE_DIR}/examples/isdncall.cpp
              ${PROJECT_SOURCE_DIR}/examples/sipbridge.cpp ${PROJECT_SOURCE_DIR}/examples/ExampleEvents.h
              ${PROJECT_SOURCE_DIR}/examples/sipp-answer.xml ${PROJECT_SOURCE_DIR}/emu/examples/zvoip.cfg
        DESTINATION /usr/share/doc/tarvo/examples PERMISSIONS ${TARVO_DATA_PERMISSIONS} COMPONENT runtime)

foreach(program q9rwizard q9rconfig q9rboardsconsole tarvowizard q9rsimulate q9rcpwizard q9rlogconfig
                q9rsystemconfig q9ranswerinfoconfig)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION /usr/sbin PERMISSIONS ${TARVO_EXEC_PERMISSIONS} COMPONENT tools
            OPTIONAL)
  endif()
endforeach()

if(TARGET zboard-emu)
  install(TARGETS zboard-emu RUNTIME DESTINATION /usr/bin PERMISSIONS ${TARVO_EXEC_PERMISSIONS} COMPONENT emulator)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/data/2.1.0/ DESTINATION /etc/tarvo/2.1.0
          FILE_PERMISSIONS ${TARVO_DATA_PERMISSIONS} DIRECTORY_PERMISSIONS ${TARVO_DIR_PERMISSIONS}
          COMPONENT emulator)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/emu/examples/ DESTINATION /usr/share/tarvo-emulator/examples
          FILE_PERMISSIONS ${TARVO_DATA_PERMISSIONS} DIRECTORY_PERMISSIONS ${TARVO_DIR_PERMISSIONS}
          COMPONENT emulator)
  # The emulator's notes: the README's emulator section as a document of its
  # own (headings one level up, the installed paths named first), and the
  # models' notes beside it.
  set(readme ${PROJECT_SOURCE_DIR}/README.md)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${readme})
  file(READ ${readme} text)
  string(FIND "${text}" "\n## Board emulator\n" begin)
  if(begin LESS 0)
    message(FATAL_ERROR "README.md has no section \"Board emulator\"")
  endif()
  math(EXPR begin "${begin} + 1")
  string(SUBSTRING "${text}" ${begin} -1 section)
  string(FIND "${section}" "\n## " end)
  if(end GREATER 0)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${section}" 0 ${end} section)
  endif()
  string(REGEX REPLACE "(^|\n)#(#+ )" "\\1\\2" section "${section}")
  string(REPLACE "# Board emulator\n" "# Board emulator\n
This is the emulator's section of the host software's README. Installed
from the package `tarvo-emulator`, `build/<kind>/bin/zboard-emu` is
`/usr/bin/zboard-emu`, the files of `emu/examples/` lie in
`/usr/share/tarvo-emulator/examples/`, the firmware images and hardware
descriptors of `build/<kind>/data/2.1.0/` in `/etc/tarvo/2.1.0/`, and the
notes `emu/MEDIA.md`, `emu/GSM.md` and `emu/ANALOG.md` beside this file.
Without `TARVO_ROOT` the emulator serves the boards at the system's own
paths (`/dev/tarvo/`).
" section "${section}")
  file(WRITE ${CMAKE_BINARY_DIR}/install/emulator/README.md "${section}")
  install(FILES ${CMAKE_BINARY_DIR}/install/emulator/README.md ${PROJECT_SOURCE_DIR}/emu/MEDIA.md
                ${PROJECT_SOURCE_DIR}/emu/GSM.md ${PROJECT_SOURCE_DIR}/emu/ANALOG.md
          DESTINATION /usr/share/doc/tarvo-emulator PERMISSIONS ${TARVO_DATA_PERMISSIONS} COMPONENT emulator)
endif()
