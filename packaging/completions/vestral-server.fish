# fish completion for vestral-server.

set -l commands uri genuser check
complete -c vestral-server -f
complete -c vestral-server -n "not __fish_seen_subcommand_from $commands" -a uri -d 'Print one connection URI per user'
complete -c vestral-server -n "not __fish_seen_subcommand_from $commands" -a genuser -d 'Add a user and print its URI'
complete -c vestral-server -n "not __fish_seen_subcommand_from $commands" -a check -d 'Check configuration, certificate and key'
complete -c vestral-server -s c -l config -r -F -d 'Configuration file'
complete -c vestral-server -n "__fish_seen_subcommand_from uri genuser check" -l host -r -a '(__fish_print_hostnames)' -d 'Host clients connect to'
complete -c vestral-server -n "__fish_seen_subcommand_from uri genuser" -l fp -r -a 'chrome firefox safari edge random' -d 'Browser fingerprint'
complete -c vestral-server -n "__fish_seen_subcommand_from uri genuser" -l transport -r -a 'h2 raw' -d 'Carrier'
