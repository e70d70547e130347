# fish completion for vestral.

set -l commands setup connect routes install-tun genkey version help
complete -c vestral -f
complete -c vestral -n "not __fish_seen_subcommand_from $commands" -a setup -d 'Configure from a URI or interactively'
complete -c vestral -n "not __fish_seen_subcommand_from $commands" -a connect -d 'Start the local SOCKS5 proxy'
complete -c vestral -n "not __fish_seen_subcommand_from $commands" -a routes -d 'List the subscription routes'
complete -c vestral -n "not __fish_seen_subcommand_from $commands" -a install-tun -d 'Download tun2socks for TUN mode'
complete -c vestral -n "not __fish_seen_subcommand_from $commands" -a genkey -d 'Generate a new UUID'
complete -c vestral -n "not __fish_seen_subcommand_from $commands" -a version -d 'Show the version'
complete -c vestral -n "not __fish_seen_subcommand_from $commands" -a help -d 'Show the usage text'

complete -c vestral -n "__fish_seen_subcommand_from connect routes" -s c -r -F -d 'Configuration file'
complete -c vestral -n "__fish_seen_subcommand_from connect" -l proxy -d 'Set the system SOCKS proxy (macOS)'
complete -c vestral -n "__fish_seen_subcommand_from connect" -l tun -d 'Full VPN mode via TUN (root)'
complete -c vestral -n "__fish_seen_subcommand_from connect" -l no-fallback -d 'Fail instead of falling back to SOCKS5'
complete -c vestral -n "__fish_seen_subcommand_from connect" -l route -r -d 'Route of the subscription'
complete -c vestral -n "__fish_seen_subcommand_from routes" -l ping -d 'Measure TCP latency to each route'
complete -c vestral -n "__fish_seen_subcommand_from routes" -l check -d 'Test each route end to end'
