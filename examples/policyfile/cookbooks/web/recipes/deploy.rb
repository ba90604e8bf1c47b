log 'deploying'
