# Deployment settings: every value that is not a host name, an https crash-report endpoint or a
# minisign public key stops the configuration and names the setting; sound values pass. Runs the
# checks of cmake/Deployment.cmake in a project of their own, one configuration per case.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
set(probe ${CMAKE_CURRENT_LIST_DIR}/probe)

set(index 0)
function(expect outcome variable value)
  math(EXPR index "${index} + 1")
  set(index ${index} PARENT_SCOPE)
  set(needle "")
  if(outcome STREQUAL "FAIL")
    set(needle "${variable}")
  endif()
  cache_setting(${variable} "${value}" init)
  configure(case-${index}-${variable} ${probe} ${outcome} "${needle}" "${init}" -DHARVELO_ROOT=${ROOT})
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

set(good_key
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjU5NERCRDNEOUI0Njg2MApSV1JnYUxUWjA5dVV0WjMvUGFXQ1JwK2xWRGJFVGFjZVlyUXNLWW1lUXdPYlpROVczR3JWWmhJZAo=")

# Values a deployment may choose.
expect(OK HARVELO_UPDATE_HOST "updates.example.com")
expect(OK HARVELO_UPDATE_HOST "dl-1.updates.example.co.uk")
expect(OK HARVELO_BACKEND_DOMAIN "*.example.co")
expect(OK HARVELO_FONT_STYLESHEET_HOST "fonts.example.net")
expect(OK HARVELO_SENTRY_DSN "https://0123456789abcdef0123456789abcdef@sentry.example.com:9000/42")
expect(OK HARVELO_UPDATER_PUBKEY "${good_key}")

# Hosts: anything that would add to the policy, or is no host name.
expect(FAIL HARVELO_UPDATE_HOST "updates.harvelo.app; script-src *")
expect(FAIL HARVELO_UPDATE_HOST "updates.harvelo.app evil.example.com")
expect(FAIL HARVELO_UPDATE_HOST "")
expect(FAIL HARVELO_UPDATE_HOST "localhost")
expect(FAIL HARVELO_UPDATE_HOST "10.0.0.1")
expect(FAIL HARVELO_UPDATE_HOST "-updates.harvelo.app")
expect(FAIL HARVELO_UPDATE_HOST "updates..harvelo.app")
expect(FAIL HARVELO_UPDATE_HOST "Updates.Harvelo.App")
expect(FAIL HARVELO_UPDATE_HOST "updates.harvelo.app/latest.json")
expect(FAIL HARVELO_UPDATE_HOST "updates.harvelo.app:8443")
expect(FAIL HARVELO_FONT_STYLESHEET_HOST "fonts.googleapis.com 'unsafe-eval'")
expect(FAIL HARVELO_FONT_FILE_HOST "fonts.gstatic.com\"")
expect(FAIL HARVELO_FONT_FILE_HOST "a123456789012345678901234567890123456789012345678901234567890123.example.com")
expect(FAIL HARVELO_BACKEND_DOMAIN "supabase.co")
expect(FAIL HARVELO_BACKEND_DOMAIN "*")
expect(FAIL HARVELO_BACKEND_DOMAIN "*.*.supabase.co")
expect(FAIL HARVELO_BACKEND_DOMAIN "*.supabase.co; connect-src *")

# The crash-report endpoint: https, a hexadecimal key, a host, a project number.
expect(FAIL HARVELO_SENTRY_DSN "http://6b04a5927eda289309e9e98d8bfd0232@o1.ingest.sentry.io/1")
expect(FAIL HARVELO_SENTRY_DSN "https://o1.ingest.sentry.io/1")
expect(FAIL HARVELO_SENTRY_DSN "https://6b04a5927eda289309e9e98d8bfd0232@o1.ingest.sentry.io/project")
expect(FAIL HARVELO_SENTRY_DSN "https://6b04a5927eda289309e9e98d8bfd0232@o1.ingest.sentry.io/1 x")
expect(FAIL HARVELO_SENTRY_DSN "https://6b04a5927eda289309e9e98d8bfd0232@o1.ingest.sentry.io:99999/1")
expect(FAIL HARVELO_SENTRY_DSN "https://6b04a5927eda289309e9e98d8bfd0232@o1_ingest/1")

# The updater key: the base64 of a two-line minisign public-key file with a 42-byte Ed25519 key.
expect(FAIL HARVELO_UPDATER_PUBKEY "")
expect(FAIL HARVELO_UPDATER_PUBKEY "not a key!")
expect(FAIL HARVELO_UPDATER_PUBKEY "aGVsbG8gd29ybGQ=")  # "hello world"
string(SUBSTRING "${good_key}" 0 148 cut)
expect(FAIL HARVELO_UPDATER_PUBKEY "${cut}")
# The key line is 39 bytes long.
expect(FAIL HARVELO_UPDATER_PUBKEY
       "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjU5NERCRDNEOUI0Njg2MApSV1JnYUxUWjA5dVV0WjMvUGFXQ1JwK2xWRGJFVGFjZVlyUXNLWW1lUXdPYlpROVczR3JWCg==")
# Algorithm "ED" instead of "Ed".
expect(FAIL HARVELO_UPDATER_PUBKEY
       "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjU5NERCRDNEOUI0Njg2MApSVVJnYUxUWjA5dVV0WjMvUGFXQ1JwK2xWRGJFVGFjZVlyUXNLWW1lUXdPYlpROVczR3JWWmhJZAo=")
# A third line.
expect(FAIL HARVELO_UPDATER_PUBKEY
       "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjU5NERCRDNEOUI0Njg2MApSV1JnYUxUWjA5dVV0WjMvUGFXQ1JwK2xWRGJFVGFjZVlyUXNLWW1lUXdPYlpROVczR3JWWmhJZApleHRyYSBsaW5lCg==")
# The key line alone, without its comment line.
expect(FAIL HARVELO_UPDATER_PUBKEY "UldSZ2FMVFowOXVVdFozL1BhV0NScCtsVkRiRVRhY2VZclFzS1ltZVF3T2JaUTlXM0dyVlpoSWQK")

# A key pair made now by minisign itself is accepted.
find_program(MINISIGN minisign)
find_program(BASE64 base64)
if(MINISIGN AND BASE64)
  file(REMOVE_RECURSE ${WORK}/keys)
  file(MAKE_DIRECTORY ${WORK}/keys)
  execute_process(COMMAND ${MINISIGN} -G -W -p ${WORK}/keys/key.pub -s ${WORK}/keys/key.sec
                  RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND ${BASE64} -w0 ${WORK}/keys/key.pub OUTPUT_VARIABLE fresh_key RESULT_VARIABLE encoded)
  if(NOT made EQUAL 0 OR NOT encoded EQUAL 0)
    set(failures "${failures}\n--- minisign could not make a key pair")
  else()
    expect(OK HARVELO_UPDATER_PUBKEY "${fresh_key}")
  endif()
  file(REMOVE_RECURSE ${WORK}/keys)
else()
  set(failures "${failures}\n--- minisign and base64 are needed (scripts/install-deps.sh installs them)")
endif()

report()
