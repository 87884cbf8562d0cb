@echo off
rem dns-helper for win-acme's script DNS validation, with win-acme's default arguments:
rem
rem   dns-helper-win-acme.cmd create {Identifier} {RecordName} {Token}
rem       runs  dns-helper present {RecordName} {Token}
rem   dns-helper-win-acme.cmd delete {Identifier} {RecordName} {Token}
rem       runs  dns-helper cleanup {RecordName} {Token}
rem
rem and exits with dns-helper's exit code (2 for any other arguments). The API key is never
rem an argument: set DNS_KESTRAN_API_KEY_FILE (or DNS_KESTRAN_API_KEY) for the account that
rem runs win-acme. With neither set, the key is read from C:\ProgramData\dns-helper\api-key.
rem dns-helper.exe is the one that DNS_HELPER names, else the one beside this script (the
rem installed layout), else the one two folders up (the zip's), else the one on PATH.
rem
rem Set DNS_KESTRAN_PROPAGATION_TIMEOUT_SECONDS (120, say) for that account too: create then
rem returns only once the zone's authoritative servers serve the record, instead of as soon
rem as the broker accepted it. When that time runs out, create exits 1 with
rem "record not served: ..." and the record stays published (delete withdraws it).
rem Where the machine cannot reach the zone's public servers, name the servers to ask in
rem DNS_KESTRAN_PROPAGATION_NAMESERVERS. delete never waits.
setlocal
if not defined DNS_KESTRAN_API_KEY if not defined DNS_KESTRAN_API_KEY_FILE set "DNS_KESTRAN_API_KEY_FILE=C:\ProgramData\dns-helper\api-key"

if "%~4"=="" goto usage
if not "%~5"=="" goto usage
if /i "%~1"=="create" (
  set "action=present"
) else if /i "%~1"=="delete" (
  set "action=cleanup"
) else (
  goto usage
)

if defined DNS_HELPER (
  set "program=%DNS_HELPER%"
) else if exist "%~dp0dns-helper.exe" (
  set "program=%~dp0dns-helper.exe"
) else if exist "%~dp0..\..\dns-helper.exe" (
  set "program=%~dp0..\..\dns-helper.exe"
) else (
  set "program=dns-helper.exe"
)
"%program%" %action% "%~3" "%~4"
exit /b %ERRORLEVEL%

:usage
>&2 echo usage: %~nx0 create^|delete {Identifier} {RecordName} {Token}
exit /b 2
