# Install-time part of the agent's install rule: the service unit names the
# executable under the prefix of this installation (also one given with
# `cmake --install --prefix`), so it is written here, not at configure time.
# Expects QUARN_DIST_DIR (this folder), QUARN_BINDIR_REL and QUARN_UNITDIR_REL
# (relative to the prefix) and QUARN_WORK (a scratch folder in the build tree).
set(QUARN_BINDIR "${CMAKE_INSTALL_PREFIX}/${QUARN_BINDIR_REL}")
configure_file("${QUARN_DIST_DIR}/quarn-waf-agent.service.in" "${QUARN_WORK}/quarn-waf-agent.service" @ONLY)
file(INSTALL "${QUARN_WORK}/quarn-waf-agent.service" DESTINATION "${CMAKE_INSTALL_PREFIX}/${QUARN_UNITDIR_REL}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
