# Installation into the system's fixed paths (DESTDIR honoured):
#   cmake --install <build> [--component runtime|tools|emulator]
# runtime: the daemon, the libraries and plug-ins under the names they are
# loaded by, the headers, libq9r.pc, the service unit and the folders;
# tools: the configuration programs; emulator: zboard-emu with the firmware
# images and descriptors it serves.

set(TARVO_EXEC_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(TARGET zserver-daemon)
  install(TARGETS zserver-daemon RUNTIME DESTINATION /usr/sbin PERMISSIONS ${TARVO_EXEC_PERMISSIONS}
          COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/Tools/ZServer/zserver-daemon.service DESTINATION /usr/lib/systemd/system
          COMPONENT runtime)
endif()

# Libraries and plug-ins; "libq9r.so" names the server library, the client
# library is "libq9r-client.so".
foreach(target q9r_server_library q9r_client_library zva zisdn)
  if(TARGET ${target})
    install(TARGETS ${target} LIBRARY DESTINATION /usr/lib COMPONENT runtime)
  endif()
endforeach()
foreach(link libq9r.so libzva.so)
  install(FILES ${TARVO_PLUGIN_DIR}/${link} DESTINATION /usr/lib COMPONENT runtime)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/api/q9r.h ${PROJECT_SOURCE_DIR}/api/q9rapi.h ${PROJECT_SOURCE_DIR}/api/q9rcodes.h
              ${PROJECT_SOURCE_DIR}/api/q9rdefs.h ${PROJECT_SOURCE_DIR}/base/TarvoExport.h
        DESTINATION /usr/include/tarvo COMPONENT runtime)
configure_file(${CMAKE_CURRENT_LIST_DIR}/libq9r.pc.in ${CMAKE_BINARY_DIR}/libq9r.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/libq9r.pc DESTINATION /usr/lib/pkgconfig COMPONENT runtime)

install(DIRECTORY DESTINATION /etc/tarvo/config COMPONENT runtime)
install(DIRECTORY DESTINATION /etc/zserver COMPONENT runtime)
install(DIRECTORY DESTINATION /var/log/tarvo2.1 COMPONENT runtime)

# OPTIONAL: a tree that builds only some targets (the thread-sanitizer one)
# installs without them.
foreach(program q9rconfig)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION /usr/sbin PERMISSIONS ${TARVO_EXEC_PERMISSIONS} COMPONENT tools OPTIONAL)
  endif()
endforeach()

if(TARGET zboard-emu)
  install(TARGETS zboard-emu RUNTIME DESTINATION /usr/bin PERMISSIONS ${TARVO_EXEC_PERMISSIONS} COMPONENT emulator)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/data/2.1.0/ DESTINATION /etc/tarvo/2.1.0 COMPONENT emulator)
endif()
