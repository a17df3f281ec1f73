# Test set-up: installs the reference MCP "everything" server with npm into DIR (outside the
# repository) unless it is there already. Never fails: without Node.js, npm or the network the
# real-server test skips and says why.
set(script "${DIR}/node_modules/@modelcontextprotocol/server-everything/dist/index.js")
if(EXISTS "${script}")
  message(STATUS "MCP everything server present in ${DIR}")
  return()
endif()
find_program(NPM npm)
if(NOT NPM)
  message(STATUS "npm not found: the real MCP server test will be skipped")
  return()
endif()
file(MAKE_DIRECTORY "${DIR}")
execute_process(
  COMMAND "${NPM}" install --no-audit --no-fund --prefix "${DIR}"
          "@modelcontextprotocol/server-everything@${VERSION}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  TIMEOUT 240)
if(NOT result EQUAL 0)
  message(STATUS "npm install failed (${result}); the real MCP server test will be skipped\n${err}")
endif()
