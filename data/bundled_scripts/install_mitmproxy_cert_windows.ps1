# Creates the mitmproxy CA (brief mitmdump run) and imports its certificate into
# the current user's trusted root store. No administrator rights needed.
param(
    [int]$StartupTimeoutSeconds = 15,
    [string]$PythonExe = "python",
    [string]$Proxy = "",
    [string]$IndexUrl = ""
)

$ErrorActionPreference = "Stop"
$certDir = Join-Path $env:USERPROFILE ".mitmproxy"
$certPem = Join-Path $certDir "mitmproxy-ca-cert.pem"
$certCer = Join-Path $certDir "mitmproxy-ca-cert.cer"

function Find-Mitmdump {
    $cmd = Get-Command mitmdump -ErrorAction SilentlyContinue
    if ($cmd) { return $cmd.Source }
    $scripts = & $PythonExe -c "import sysconfig; print(sysconfig.get_path('scripts'))" 2>$null
    if ($scripts) {
        $candidate = Join-Path $scripts "mitmdump.exe"
        if (Test-Path $candidate) { return $candidate }
    }
    return $null
}

$mitmdump = Find-Mitmdump
if (-not $mitmdump -and -not (Test-Path $certPem)) {
    Write-Host "mitmdump not found; installing mitmproxy with $PythonExe ..."
    $pipArgs = @("-m", "pip", "install", "--user", "--upgrade", "mitmproxy")
    if ($Proxy) { $pipArgs += @("--proxy", $Proxy) }
    if ($IndexUrl) { $pipArgs += @("--index-url", $IndexUrl) }
    & $PythonExe @pipArgs
    if ($LASTEXITCODE -ne 0) { Write-Error "pip install mitmproxy failed"; exit 2 }
    $mitmdump = Find-Mitmdump
    if (-not $mitmdump) { Write-Error "mitmdump still not found after install"; exit 2 }
}

if (-not (Test-Path $certPem)) {
    $listener = [System.Net.Sockets.TcpListener]::new([System.Net.IPAddress]::Loopback, 0)
    $listener.Start()
    $port = $listener.LocalEndpoint.Port
    $listener.Stop()
    Write-Host "generating the mitmproxy CA certificate ..."
    $proc = Start-Process -FilePath $mitmdump -ArgumentList @("--listen-host", "127.0.0.1", "--listen-port", "$port") -PassThru -WindowStyle Hidden
    $deadline = (Get-Date).AddSeconds($StartupTimeoutSeconds)
    try {
        while ((Get-Date) -lt $deadline -and -not (Test-Path $certPem) -and -not $proc.HasExited) {
            Start-Sleep -Milliseconds 250
        }
    } finally {
        if (-not $proc.HasExited) { Stop-Process -Id $proc.Id -Force }
    }
}

if (-not (Test-Path $certPem)) { Write-Error "could not create $certPem"; exit 3 }

$source = if (Test-Path $certCer) { $certCer } else { $certPem }
Import-Certificate -FilePath $source -CertStoreLocation Cert:\CurrentUser\Root | Out-Null
Write-Host "mitmproxy CA certificate trusted for the current user: $source"
exit 0
