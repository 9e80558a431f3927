@echo off
rem Removes what install.cmd did for the current user: stops this session's
rem launcher and its service, removes the Run value and the folder
rem %LOCALAPPDATA%\Programs\Tandrel. Run it from where install.cmd is (the
rem unpacked .zip), not from the folder it removes. Safe to run again.
setlocal
set "source=%~dp0"
set "target=%LOCALAPPDATA%\Programs\Tandrel"

if not exist "%source%tandrel-launcher.exe" (
  echo tandrel-launcher.exe must be beside uninstall.cmd.
  exit /b 1
)
start "" /wait "%source%tandrel-launcher.exe" /stop
if errorlevel 1 goto failed
start "" /wait "%source%tandrel-launcher.exe" /unregister
if errorlevel 1 goto failed

cd /d "%TEMP%"
rem A program that has just ended may hold its file a moment longer.
for /l %%i in (1,1,10) do (
  if exist "%target%" rmdir /s /q "%target%" 2>nul
  if exist "%target%" ping -n 2 127.0.0.1 >nul
)
if exist "%target%" goto failed
echo Tandrel is removed.
exit /b 0

:failed
echo "%target%" could not be removed completely.
exit /b 1
