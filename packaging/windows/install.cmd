@echo off
rem Installs the Tandrel service for the current user, no administrator
rem needed: copies it to %LOCALAPPDATA%\Programs\Tandrel, starts
rem tandrel-launcher.exe at every logon (the Run value) and starts it now.
rem Safe to run again: the running launcher is stopped and replaced.
rem Every path is used in quotes only, and the Run value is written by the
rem launcher itself, so a profile path with & % ! ^ or parentheses works.
setlocal
set "source=%~dp0"
set "target=%LOCALAPPDATA%\Programs\Tandrel"

if not exist "%source%tandrel-service.exe" goto missing
if not exist "%source%tandrel-launcher.exe" goto missing

rem Stops this session's launcher and its service, and waits until both
rem have ended. Other programs are left alone.
start "" /wait "%source%tandrel-launcher.exe" /stop
if errorlevel 1 (
  echo The running Tandrel launcher did not stop.
  exit /b 1
)

if not exist "%target%" mkdir "%target%"
if not exist "%target%" goto failed
for %%f in (tandrel-service.exe tandrel-launcher.exe README.md LICENSE) do (
  call :copy "%%f"
  if errorlevel 1 (
    echo %%f could not be copied to "%target%".
    exit /b 1
  )
)

start "" /wait "%target%\tandrel-launcher.exe" /register
if errorlevel 1 (
  echo The Run value could not be written.
  exit /b 1
)

start "" "%target%\tandrel-launcher.exe"
echo Tandrel is installed in "%target%" and starts at every logon.
exit /b 0

rem A program that has just ended may hold its file a moment longer (or a
rem scanner may be reading it): try for about ten seconds.
:copy
for /l %%i in (1,1,10) do (
  copy /y "%source%%~1" "%target%\%~1" >nul 2>&1 && exit /b 0
  ping -n 2 127.0.0.1 >nul
)
exit /b 1

:missing
echo tandrel-service.exe and tandrel-launcher.exe must be beside install.cmd.
exit /b 1

:failed
echo Tandrel could not be installed in "%target%".
exit /b 1
