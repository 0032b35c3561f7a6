from corvane_server import main

main()
